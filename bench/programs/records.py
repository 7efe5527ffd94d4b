# Tuple and dict "objects": 200000 points built as tuples and unpacked, 200000 records built
# as dicts and read by key.
def points(n):
    total = 0
    for i in range(n):
        p = (i, i + 1, i * 2, i % 7)
        (a, b, c, d) = p
        total = (total + a + b - c + d) % 1000003
    return total


def records(n):
    total = 0
    for i in range(n):
        r = {"id": i, "score": i % 101, "name": "r"}
        total = (total + r["id"] + r["score"] + len(r["name"])) % 1000003
    return total


print(points(200000), records(200000))
