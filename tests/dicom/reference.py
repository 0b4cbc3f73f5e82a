#!/usr/bin/env python3
"""What pydicom reads in each file under the given folders: the reference the host's DICOM reader is held to.

  reference.py OUT.json LABEL=FOLDER...

Writes a JSON list with one entry per regular file: "file" (LABEL/path inside FOLDER), "path", "read" ("plain":
pydicom reads it as it is; "forced": only with force=True; "no": not at all, with "why"), "preamble" ("DICM"
at offset 128), and for files it reads: "kind" ("index" when the Media Storage SOP Class is a DICOMDIR's,
otherwise "dicom"), "media_storage_sop_class", "patient_name" (str() of the value), "alphabetic",
"ideographic", "phonetic", "patient_id", "study_uid", "series_uid", "sop_instance_uid", "modality" (all "" when
absent; several values joined with a backslash, as they stand in the file).

With force=True pydicom takes any bytes for a data set: a text file gives one element with a tag made of its
first letters. A forced read counts only when it finds an attribute of the public data dictionary
(not a group length: eight zero bytes read as one).
"""

import json
import os
import sys
import warnings

import pydicom
from pydicom.datadict import dictionary_has_tag
from pydicom.multival import MultiValue

DICOMDIR_CLASS = "1.2.840.10008.1.3.10"


def is_attribute(tag):
    """An attribute of a data set in the public dictionary, not a group length nor file meta or command."""
    return tag.group >= 0x0008 and tag.element != 0 and dictionary_has_tag(tag)


def text(value):
    if value is None:
        return ""
    if isinstance(value, (MultiValue, list, tuple)):
        return "\\".join(text(v) for v in value)
    return str(value)


def person_name(ds):
    value = ds.get("PatientName")
    if value is None:
        return {"patient_name": "", "alphabetic": "", "ideographic": "", "phonetic": ""}
    first = value[0] if isinstance(value, MultiValue) and len(value) else value
    groups = list(getattr(first, "components", ())) + ["", "", ""]
    return {"patient_name": text(value), "alphabetic": groups[0], "ideographic": groups[1], "phonetic": groups[2]}


def read(path):
    with open(path, "rb") as f:
        head = f.read(132)
    entry = {"path": path, "preamble": head[128:132] == b"DICM"}
    try:
        ds = pydicom.dcmread(path, stop_before_pixels=True)
        entry["read"] = "plain"
    except Exception as plain_error:  # pylint: disable=broad-except
        try:
            ds = pydicom.dcmread(path, stop_before_pixels=True, force=True)
            entry["read"] = "forced"
            if not any(is_attribute(tag) for tag in ds.keys()):
                return {**entry, "read": "no", "why": f"{type(plain_error).__name__}: {plain_error}"[:200]}
        except Exception as error:  # pylint: disable=broad-except
            return {**entry, "read": "no", "why": f"{type(error).__name__}: {error}"[:200]}
    try:
        meta = getattr(ds, "file_meta", None)
        sop_class = text(meta.get("MediaStorageSOPClassUID")) if meta is not None else ""
        entry.update(
            kind="index" if sop_class == DICOMDIR_CLASS else "dicom",
            media_storage_sop_class=sop_class,
            **person_name(ds),
            patient_id=text(ds.get("PatientID")),
            study_uid=text(ds.get("StudyInstanceUID")),
            series_uid=text(ds.get("SeriesInstanceUID")),
            sop_instance_uid=text(ds.get("SOPInstanceUID")),
            modality=text(ds.get("Modality")),
        )
    except Exception as error:  # pylint: disable=broad-except
        return {**entry, "read": "no", "why": f"{type(error).__name__} reading a value: {error}"[:200]}
    return entry


def main():
    out, roots = sys.argv[1], sys.argv[2:]
    warnings.simplefilter("ignore")  # pydicom warns about every misspelt character set and odd value
    entries = []
    for root in roots:
        label, folder = root.split("=", 1)
        for directory, _, files in sorted(os.walk(folder)):
            for name in sorted(files):
                path = os.path.join(directory, name)
                if not os.path.isfile(path) or os.path.islink(path):
                    continue
                entry = read(path)
                entry["file"] = label + "/" + os.path.relpath(path, folder)
                entries.append(entry)
    with open(out, "w", encoding="utf-8") as f:
        json.dump(entries, f, ensure_ascii=False, indent=0)
    counts = {}
    for e in entries:
        counts[e["read"]] = counts.get(e["read"], 0) + 1
    print(f"reference: pydicom {pydicom.__version__} over {len(entries)} files: {counts}")


if __name__ == "__main__":
    main()
