# Nested counting loops whose inner loop stores list items beside a short counting loop.
def fill(n):
    row = [0, 0, 0, 0, 0]
    total = 0
    for i in range(n):
        for j in range(5):
            row[j] = i + j
        for k in range(3):
            total = total + k * i % 11
    return total + row[4]


print(fill(300000))
