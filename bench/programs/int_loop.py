# An integer loop of 10^7 steps.
def count(n):
    total = 0
    for i in range(n):
        total = total + i
    return total


print(count(10000000))
