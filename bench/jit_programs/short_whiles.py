# A counting loop that stores a dict item holding two short while loops (4 and 3 passes) and
# one that never runs.
def churn(n, rare):
    total = 0
    last = dict()
    for i in range(n):
        last[i % 8] = total
        j = 0
        while j < 4:
            total = total + j * i % 7
            j = j + 1
        k = 0
        while k < 3:
            total = total + k
            k = k + 1
        if rare:
            m = 0
            while m < 2:
                m = m + 1
            total = total + m
    return total + len(last)


print(churn(300000, False))
