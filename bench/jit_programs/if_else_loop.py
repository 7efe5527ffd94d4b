# An if/else inside a counting loop of 10^7 steps: both branches are hot.
def mixed(n):
    total = 0
    for i in range(n):
        if i % 3 == 0:
            total = total + i
        else:
            total = total - 1
    return total


print(mixed(10000000))
