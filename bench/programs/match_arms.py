# Match arms: literal, or-, sequence and guarded arms over a million subjects.
def score(v):
    match v:
        case 0:
            return 1
        case 1 | 2:
            return 2
        case [a, b]:
            return a + b
        case n if n > 5:
            return 3
        case _:
            return 4


subjects = [0, 1, 2, [3, 4], 9, 5, [1, 1]]
total = 0
for i in range(150000):
    for v in subjects:
        total = total + score(v)
print(total)
