"""Shared records and enumerations (real dataclasses and enums, inspected as such)."""
