#!/usr/bin/env bash
# Makes what the DICOM differential test reads: the variants made with dcmtk's tools, and what pydicom reads in
# them and in pydicom's own test data (reference.json).
#   tests/dicom/make_corpus.sh OUT_DIR        (TARNWICK_PYTHON: the Python that has pydicom, /usr/bin/python3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
python=${TARNWICK_PYTHON:-/usr/bin/python3}
rm -rf "$out/variants" "$out/reference.json"
mkdir -p "$out"
data=$("$python" -c 'import os, pydicom.data; print(os.path.dirname(pydicom.data.__file__))')
"$python" "$here/make_variants.py" "$out/variants" "$data"
"$python" "$here/reference.py" "$out/reference.json" pydicom="$data/test_files" charsets="$data/charset_files" \
  variants="$out/variants"
