# Word counting over a dict: 600000 words from a fixed vocabulary counted with d.get and item
# stores, then the most frequent words.
def count_words(n):
    vocab = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "and", "runs", "far", "away", "into", "woods"]
    counts = {}
    for i in range(n):
        w = vocab[(i * 7 + i % 5) % 14]
        counts[w] = counts.get(w, 0) + 1
    top = sorted(counts.items(), key=lambda kv: -kv[1])
    return top[0][0] + " " + str(top[0][1]) + " " + str(len(counts))


print(count_words(600000))
