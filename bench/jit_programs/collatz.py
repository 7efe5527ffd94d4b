# Collatz steps of every start below 300000 (a while loop with an if/else inside).
def steps(limit):
    total = 0
    for start in range(1, limit):
        n = start
        while n != 1:
            if n % 2 == 0:
                n = n // 2
            else:
                n = 3 * n + 1
            total = total + 1
    return total


print(steps(300000))
