# A struct method call in a loop: acc.add(i), whose body is self.n = self.n + v, 10^6 calls.
class Acc:
    __slots__ = ("n",)

    def __init__(self, n=0):
        self.n = n

    def add(self, v):
        self.n = self.n + v


def run(k):
    acc = Acc()
    for i in range(k):
        acc.add(i)
    return acc.n


print(run(1000000))
