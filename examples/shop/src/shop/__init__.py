"""A tiny shop: carts with line items, and the discounts applied at checkout."""

from shop.cart import Cart, LineItem
from shop.discounts import bulk_discount, coupon_discount

__all__ = ["Cart", "LineItem", "bulk_discount", "coupon_discount"]
