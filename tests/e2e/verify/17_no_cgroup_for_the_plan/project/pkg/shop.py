def total(prices, discount):
    amount = 0
    for p in prices:
        amount = amount + p
    if amount > 100 and discount:
        return amount - 10
    return amount


def is_free(amount):
    return amount == 0
