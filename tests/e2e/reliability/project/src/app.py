def clamp(value, low, high):
    if value < low:
        return low
    if value > high:
        return high
    return value


def total(items):
    result = 0
    for item in items:
        result = result + item
    return result


def mean(items):
    if not items:
        return 0
    return total(items) / len(items)


def sign(number):
    if number > 0:
        return 1
    if number < 0:
        return -1
    return 0


def both(a, b):
    return a and b


def either(a, b):
    return a or b


def unused_scale(value):
    return value * 3 - 1
