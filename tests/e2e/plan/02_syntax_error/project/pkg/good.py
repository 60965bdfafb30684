x = a == b
