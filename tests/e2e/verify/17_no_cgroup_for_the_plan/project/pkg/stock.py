def reorder(level, minimum):
    if level < minimum:
        return minimum - level
    return 0
