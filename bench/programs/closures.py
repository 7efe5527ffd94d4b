# Closures: 10^6 closures made and called once each.
def make_adder(k):
    return lambda x: x + k


def run(n):
    total = 0
    for i in range(n):
        add = make_adder(i)
        total = add(total) % 1000003
    return total


print(run(1000000))
