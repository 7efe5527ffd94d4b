# An item store whose key is an expression: counts[vocab[j]] = counts[vocab[j]] + j % 3,
# 10^6 steps.
def run(n):
    vocab = ["red", "green", "blue", "cyan", "magenta", "yellow", "black"]
    counts = {"red": 0, "green": 0, "blue": 0, "cyan": 0, "magenta": 0, "yellow": 0, "black": 0}
    for j in range(n):
        counts[vocab[j % 7]] = counts[vocab[j % 7]] + j % 3
    return counts["red"] + counts["black"]


print(run(1000000))
