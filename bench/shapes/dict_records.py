# Dict records built in one loop and read back in a second: 200000 records.
def run(n):
    rows = []
    for i in range(n):
        rows.append({"id": i, "score": i % 101, "name": "r"})
    total = 0
    for r in rows:
        total = (total + r["id"] + r["score"] + len(r["name"])) % 1000003
    return total


print(run(200000))
