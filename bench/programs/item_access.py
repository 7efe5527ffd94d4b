# Item access and membership: list indexing by int, dict lookups and stores by str key, `in`
# on a dict, an attribute read of a Python object and truth tests, in one hot loop.
def scan(n):
    xs = [*range(100)]
    keys = ["alpha", "beta", "gamma", "delta"]
    counts = {"alpha": 0, "beta": 0, "gamma": 0, "delta": 0}
    r = range(7)
    total = 0
    for i in range(n):
        k = keys[i % 4]
        counts[k] = counts[k] + xs[i % 100]
        if k in counts and xs[i % 100] or r.stop:
            total = total + r.stop
    return total + counts["alpha"] + counts["delta"]


print(scan(1000000))
