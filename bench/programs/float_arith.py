# Float arithmetic: 3 * 10^6 terms of the Leibniz series for pi.
def leibniz(n):
    s = 0.0
    sign = 1.0
    for k in range(n):
        s = s + sign / (2.0 * k + 1.0)
        sign = -sign
    return 4.0 * s


print(leibniz(3000000))
