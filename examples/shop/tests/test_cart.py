import unittest

from shop import Cart, LineItem, coupon_discount


class LineItemTest(unittest.TestCase):
    def test_total_multiplies_price_and_quantity(self):
        self.assertEqual(LineItem("pen", 3, 4).total(), 12)

    def test_refuses_negative_price_and_empty_quantity(self):
        with self.assertRaises(ValueError):
            LineItem("pen", -1)
        with self.assertRaises(ValueError):
            LineItem("pen", 1, 0)


class CartTest(unittest.TestCase):
    def test_same_item_twice_adds_up(self):
        cart = Cart()
        cart.add(LineItem("pen", 3, 1))
        cart.add(LineItem("pen", 3, 2))
        self.assertEqual(len(cart.items), 1)
        self.assertEqual(cart.count(), 3)

    def test_different_price_is_another_line(self):
        cart = Cart()
        cart.add(LineItem("pen", 3))
        cart.add(LineItem("pen", 4))
        self.assertEqual(len(cart.items), 2)
        self.assertEqual(cart.subtotal(), 7)

    def test_remove_reports_whether_something_went(self):
        cart = Cart()
        cart.add(LineItem("pen", 3))
        self.assertTrue(cart.remove("pen"))
        self.assertFalse(cart.remove("pen"))
        self.assertTrue(cart.is_empty())


class CouponTest(unittest.TestCase):
    def test_half(self):
        self.assertEqual(coupon_discount(40, "HALF"), 20)


if __name__ == "__main__":
    unittest.main()
