# Tuple "objects": 4-tuples of floats (x, y, vx, vy) replaced by a step function, 300000 steps
# over 8 bodies.
def step(p, dt):
    (x, y, vx, vy) = p
    return (x + vx * dt, y + vy * dt, vx * 0.999, vy - 9.8 * dt)


def run(n):
    bodies = [*map(lambda k: (k * 1.0, 0.0, 1.0 + k, 2.0 * k), range(8))]
    for i in range(n):
        j = i % 8
        bodies[j] = step(bodies[j], 0.001)
    total = 0.0
    for b in bodies:
        total = total + b[0] + b[1]
    return round(total, 6)


print(run(300000))
