"""Discounts at checkout. Only lightly tested: mutants here tend to survive."""


def bulk_discount(cart, threshold=10, percent=5):
    """Takes `percent` off the subtotal once the cart holds `threshold` items."""
    subtotal = cart.subtotal()
    if cart.count() >= threshold:
        return subtotal - subtotal * percent // 100
    return subtotal


def coupon_discount(amount, code):
    """Applies a coupon code to an amount; unknown codes change nothing."""
    if code == "HALF":
        return amount // 2
    if code == "TENOFF" and amount > 10:
        return amount - 10
    return amount


def shipping(amount, express=False):
    if amount >= 50 and not express:
        return 0
    return 5 if not express else 12
