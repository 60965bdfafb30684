def g(v: int):
    return v
