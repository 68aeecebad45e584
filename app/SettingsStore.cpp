// settings store (to come)
