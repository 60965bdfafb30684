def add(a, b):
    return a + b


def is_positive(n):
    return n > 0
