# Match arms over struct, tuple and literal subjects: 100000 rounds of 6 subjects.
class Point:
    __match_args__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y


class Size:
    __match_args__ = ("w", "h")

    def __init__(self, w, h):
        self.w = w
        self.h = h


def area(v):
    match v:
        case Point(x=x, y=y) if x == y:
            return x
        case Point(x=x, y=y):
            return x + y
        case Size(w=w, h=h):
            return w * h
        case (a, b):
            return a - b
        case 0:
            return 100
        case _:
            return 1


def run(n):
    subjects = [Point(2, 2), Point(1, 3), Size(4, 5), (9, 4), 0, "x"]
    total = 0
    for i in range(n):
        for v in subjects:
            total = total + area(v)
    return total


print(run(100000))
