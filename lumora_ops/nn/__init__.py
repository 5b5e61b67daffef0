"""Layers built on the operators of :mod:`lumora_ops`."""
__all__: list = []
