# An integer loop whose values pass 2^46: 3 * 10^6 steps of s = s + k * k % 7, where k * k is
# above 2^46 and s starts there.
def run(n):
    s = 70368744177664
    for i in range(n):
        k = i + 9000000
        s = s + k * k % 7
    return s


print(run(3000000))
