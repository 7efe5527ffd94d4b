# Velmor functions called back from Python: map over 300000 numbers and sorted with a key.
def run(n):
    squares = [*map(lambda x: x * x % 1009, range(n))]
    ordered = sorted(squares, key=lambda x: -x)
    return ordered[0] + ordered[n - 1] + len(ordered)


print(run(300000))
