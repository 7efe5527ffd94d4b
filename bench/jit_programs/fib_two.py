# A recursive function of two arguments, not memoised: fib2(32, 0).
def fib2(n, acc):
    if n < 2:
        return n + acc
    return fib2(n - 1, acc) + fib2(n - 2, 0)


print(fib2(32, 0))
