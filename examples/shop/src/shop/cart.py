"""Carts and their totals. Well covered by tests/test_cart.py."""


class LineItem:
    def __init__(self, name, unit_price, quantity=1):
        if unit_price < 0:
            raise ValueError("unit price must not be negative")
        if quantity <= 0:
            raise ValueError("quantity must be positive")
        self.name = name
        self.unit_price = unit_price
        self.quantity = quantity

    def total(self):
        return self.unit_price * self.quantity


class Cart:
    def __init__(self):
        self.items = []

    def add(self, item):
        for existing in self.items:
            if existing.name == item.name and existing.unit_price == item.unit_price:
                existing.quantity += item.quantity
                return existing
        self.items.append(item)
        return item

    def remove(self, name):
        before = len(self.items)
        self.items = [item for item in self.items if item.name != name]
        return len(self.items) < before

    def count(self):
        return sum(item.quantity for item in self.items)

    def subtotal(self):
        return sum(item.total() for item in self.items)

    def is_empty(self):
        return not self.items
