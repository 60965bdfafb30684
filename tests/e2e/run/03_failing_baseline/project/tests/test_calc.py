import unittest

import calc


class CalcTest(unittest.TestCase):
    def test_add(self):
        # Wrong on the original source: no mutant may be tested.
        self.assertEqual(calc.add(2, 2), 5)


if __name__ == "__main__":
    unittest.main()
