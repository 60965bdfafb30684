import unittest

import calc


class CalcTest(unittest.TestCase):
    def test_add(self):
        self.assertEqual(calc.add(2, 3), 5)
        self.assertEqual(calc.add(-1, 1), 0)

    def test_is_adult(self):
        self.assertTrue(calc.is_adult(18))
        self.assertTrue(calc.is_adult(30))
        self.assertFalse(calc.is_adult(17))


if __name__ == "__main__":
    unittest.main()
