# Closures over several names: 300000 closures capturing three locals each, called twice.
def make(a, b, c):
    return lambda x: x * a + b - c


def run(n):
    total = 0
    for i in range(n):
        f = make(i % 13, i % 7, 3)
        total = (total + f(2) + f(5)) % 1000003
    return total


print(run(300000))
