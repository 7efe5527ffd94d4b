# A list item store: xs[j] = xs[j] + 1 over a list of 64, 2 * 10^6 steps.
def run(n):
    xs = [*range(64)]
    for i in range(n):
        j = i % 64
        xs[j] = xs[j] + 1
    return xs[0] + xs[63]


print(run(2000000))
