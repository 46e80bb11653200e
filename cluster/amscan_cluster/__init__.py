"""Runs `amscan` over millions of packages on a Dask cluster (see driver.py)."""
