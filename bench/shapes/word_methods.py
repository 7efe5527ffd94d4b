# Dict word counts with plain methods: a text split into words, each lowered and stripped of
# punctuation, counted with get, 20000 times over a line of 12 words.
def count(n):
    line = "The quick brown Fox, jumps over the lazy dog; and the Dog runs far."
    counts = dict()
    for i in range(n):
        for w in line.split():
            k = w.strip(",.;").lower()
            counts[k] = counts.get(k, 0) + 1
    top = sorted(counts.items(), key=lambda kv: -kv[1])
    return top[0][0] + " " + str(top[0][1]) + " " + str(len(counts))


print(count(20000))
