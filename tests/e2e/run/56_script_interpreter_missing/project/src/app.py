def misbehave():
    return False
