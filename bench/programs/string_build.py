# String building: 200000 short strings from concatenation, str() and f-strings.
def render(n):
    total = 0
    for i in range(n):
        line = "item " + str(i) + ": " + f"{i * 0.5:.1f}|{i % 97:>3}"
        total = total + len(line)
    return total


print(render(200000))
