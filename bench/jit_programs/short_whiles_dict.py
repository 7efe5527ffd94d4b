# The short while loops of short_whiles storing dict items.
def churn(n, rare):
    seen = dict()
    total = 0
    for i in range(n):
        j = 0
        while j < 4:
            seen[j] = i
            total = total + j * i % 7
            j = j + 1
        k = 0
        while k < 3:
            seen[k + 4] = total
            k = k + 1
        if rare:
            m = 0
            while m < 2:
                m = m + 1
            seen[9] = m
    return total + len(seen)


print(churn(300000, False))
