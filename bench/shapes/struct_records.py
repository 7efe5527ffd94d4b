# Struct records: 300000 instances built and their fields read.
class Rec:
    __slots__ = ("id", "score", "name")

    def __init__(self, id, score, name="r"):
        self.id = id
        self.score = score
        self.name = name


def run(n):
    total = 0
    for i in range(n):
        r = Rec(i, i % 101)
        total = (total + r.id + r.score + len(r.name)) % 1000003
    return total


print(run(300000))
