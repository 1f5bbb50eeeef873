#!/usr/bin/env python3
"""Writes a Chromium-shaped History database of about SIZE megabytes (default 200).

Half of the rows are pages (`urls`, with long addresses and titles), the rest
visits of them spread over a year; the layout is the one the privacy scan reads.
"""
import os
import random
import sqlite3
import sys

path = sys.argv[1]
target = int(sys.argv[2]) if len(sys.argv) > 2 else 200
if os.path.exists(path) and os.path.getsize(path) >= target * 1_000_000 * 0.95:
    sys.exit(0)
if os.path.exists(path):
    os.remove(path)
random.seed(7)
db = sqlite3.connect(path)
db.executescript("""
PRAGMA journal_mode=DELETE;
PRAGMA page_size=4096;
CREATE TABLE urls(id INTEGER PRIMARY KEY, url TEXT, title TEXT, visit_count INTEGER, last_visit_time INTEGER);
CREATE TABLE visits(id INTEGER PRIMARY KEY, url INTEGER, visit_time INTEGER, from_visit INTEGER,
                    opener_visit INTEGER, visited_link_id INTEGER);
CREATE INDEX visits_time_index ON visits(visit_time);
CREATE TABLE keyword_search_terms(keyword_id INTEGER, url_id INTEGER, term TEXT);
CREATE TABLE downloads(id INTEGER PRIMARY KEY, target_path TEXT, start_time INTEGER);
""")
start = 13_340_000_000_000_000
year = 365 * 24 * 3600 * 1_000_000
batch = 20_000
url_id = 0
visit_id = 0
while os.path.getsize(path) < target * 1_000_000:
    urls = []
    visits = []
    for _ in range(batch):
        url_id += 1
        when = start + random.randrange(year)
        words = "/".join(f"{random.getrandbits(40):x}" for _ in range(6))
        urls.append((url_id, f"https://site{url_id % 5000}.example/{words}?q={url_id}", f"Page {url_id} {words}", 1, when))
        for _ in range(2):
            visit_id += 1
            visits.append((visit_id, url_id, start + random.randrange(year), 0, 0, url_id))
    db.executemany("INSERT INTO urls VALUES (?,?,?,?,?)", urls)
    db.executemany("INSERT INTO visits VALUES (?,?,?,?,?,?)", visits)
    db.commit()
db.close()
