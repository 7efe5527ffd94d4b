# String concatenation: 20000 lines of 30 short pieces, each line grown with `+`.
def concat(rows):
    pieces = ["a", "bc", "def", "gh", "i"]
    total = 0
    for r in range(rows):
        line = ""
        for k in range(30):
            line = line + pieces[(r + k) % 5]
        total = total + len(line)
    return total


print(concat(20000))
