# List building: 20000 lists of 50 elements, each grown one element at a time.
def build(rows, width):
    total = 0
    for r in range(rows):
        row = []
        for k in range(width):
            row = row + [k * r]
        total = total + len(row)
    return total


print(build(20000, 50))
