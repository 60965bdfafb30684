def add(a, b):
    return a + b


def is_adult(age):
    return age >= 18
