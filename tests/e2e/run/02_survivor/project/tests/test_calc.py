import unittest

import calc


class CalcTest(unittest.TestCase):
    def test_add(self):
        self.assertEqual(calc.add(2, 3), 5)

    def test_is_adult(self):
        # 18 itself is never checked: a mutant that moves the boundary lives.
        self.assertTrue(calc.is_adult(30))
        self.assertFalse(calc.is_adult(10))


if __name__ == "__main__":
    unittest.main()
