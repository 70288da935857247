"""The plain Python way to do wordids' job: a loop over lines and a dict.

The benchmark's slowest baseline. On text without NUL bytes or lone carriage
returns it writes the same files as wordids, so it also checks wordids'
output on the benchmark corpora.
"""
import sys


def main():
    if len(sys.argv) != 4:
        sys.exit("Usage: baseline.py INPUT ID_FILE VOCABULARY_FILE")
    ids = {}
    with open(sys.argv[1], "rb") as text, open(sys.argv[2], "wb") as out:
        first = True
        for line in text:
            ended = line.endswith(b"\n")
            body = line[:-1] if ended else line
            if body.endswith(b"\r"):
                body = body[:-1]
            parts = []
            for word in body.split():
                if 48 <= word[0] <= 57:
                    continue
                parts.append(b" %d" % ids.setdefault(word, len(ids)))
            out.write(b"".join(parts))
            # A line end goes out where a line feed directly follows a word.
            if ended and ((body and not body[-1:].isspace()) or (first and not body)):
                out.write(b"\n")
            first = False
    with open(sys.argv[3], "wb") as vocabulary:
        vocabulary.writelines(word + b"\n" for word in ids)


main()
