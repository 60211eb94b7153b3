// the support library
