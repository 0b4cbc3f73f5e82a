#!/usr/bin/env python3
"""Writes the DICOM files the differential test reads beside pydicom's own test data, all made with dcmtk's
tools (dump2dcm, dcmodify, dcmconv) the way other software writes them:

  ts/        every file of pydicom's data that dcmconv can re-encode, in implicit VR little endian, explicit VR
             big endian and deflated explicit VR little endian
  charset/   one patient in each character set a scanner may declare, the ISO 2022 code extensions with their
             escapes and the misspellings seen in the field, each in explicit, implicit, big endian, deflated
  private/   a private block of 8 KiB to 1 MiB, or a long sequence, before the patient module, so that Patient's
             Name lies far past the first few KiB
  boundary/  the file's head cut exactly on an element boundary: Patient's Name, Patient ID or Series Instance
             UID starting at 4 KiB, 8 KiB or 64 KiB; and files that end on the boundary before Patient ID
  sweep/     the private block's size swept from nothing to 1 MiB (explicit, implicit, deflated), and the
             length of a sequence before the patient module
  nopreamble/ data sets written without preamble and file meta information
  syntax/    GE's private implicit little endian syntax, undefined lengths
  structure/ VR UN, another patient inside a sequence, padding with spaces and NULs, several values, empty groups
  not_dicom/ files that are not DICOM: a PDF, a JPEG, a ZIP, text, an empty file, STL and PLY scans, a program

  make_variants.py OUT_DIR [PYDICOM_DATA_DIR]
  make_variants.py --series OUT_DIR COUNT SLICE_BYTES PRIVATE_BYTES     (a series for the benchmark)

Runs the tools on a few threads; prints how many files it wrote.
"""

import concurrent.futures
import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib
from pathlib import Path

ROOT_UID = "1.2.826.0.1.3680043.9.7777"
CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2"
EXPLICIT_LE = "1.2.840.10008.1.2.1"


def run(*args):
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def try_run(*args):
    return subprocess.run([str(a) for a in args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def un(value):
    """A value written with VR UN, as tools that lost the dictionary write it: its bytes in hex."""
    raw = value.encode("latin-1")
    raw += b"\0" if len(raw) % 2 else b""
    return "UN " + "\\".join(f"{b:02x}" for b in raw)


def dump_text(instance, private_bytes=0, blob=None, sequence_items=0, pixels=None, name="Doe^Jane", pid="TW-0001",
              sop_class=CT_IMAGE, before_patient=(), as_un=()):
    """A dcmdump-style text for dump2dcm: a CT image's identifying attributes, optionally a private block
    (creator plus one OB value read from `blob`) and a Referenced Image Sequence before the patient module."""
    lines = [
        "# Dicom-File-Format",
        "# Dicom-Meta-Information-Header",
        f"(0002,0002) UI [{sop_class}]",
        f"(0002,0003) UI [{ROOT_UID}.1.{instance}]",
        f"(0002,0010) UI [{EXPLICIT_LE}]",
        "# Dicom-Data-Set",
        "(0008,0005) CS [ISO_IR 100]",
        f"(0008,0016) UI [{sop_class}]",
        f"(0008,0018) UI [{ROOT_UID}.1.{instance}]",
        "(0008,0020) DA [20260314]",
        "(0008,0060) CS [CT]",
        "(0008,0070) LO [Tarnwick Test Scanner]",
    ]
    if sequence_items:
        lines.append(f"(0008,1140) SQ (Sequence with explicit length #={sequence_items})")
        for i in range(sequence_items):
            lines += [
                "  (fffe,e000) na (Item with explicit length #=2)",
                f"    (0008,1150) UI [{CT_IMAGE}]",
                f"    (0008,1155) UI [{ROOT_UID}.9.{i + 1}]",
                "  (fffe,e00d) na (ItemDelimitationItem for re-encoding)",
            ]
        lines.append("(fffe,e0dd) na (SequenceDelimitationItem for re-encoding)")
    if private_bytes:
        lines += ["(0009,0010) LO [TARNWICK BLOB]", f"(0009,1001) OB ={blob}"]
    lines += list(before_patient)
    study, series = f"{ROOT_UID}.2.1", f"{ROOT_UID}.3.1"
    lines += [
        f"(0010,0010) {un(name) if 'name' in as_un else f'PN [{name}]'}",
        f"(0010,0020) {un(pid) if 'id' in as_un else f'LO [{pid}]'}",
        "(0010,0030) DA [19700101]",
        "(0010,0040) CS [F]",
        f"(0020,000d) {un(study) if 'uids' in as_un else f'UI [{study}]'}",
        f"(0020,000e) {un(series) if 'uids' in as_un else f'UI [{series}]'}",
        f"(0020,0013) IS [{instance}]",
        "(0028,0002) US 1",
        "(0028,0004) CS [MONOCHROME2]",
        "(0028,0010) US 16",
        "(0028,0011) US 16",
        "(0028,0100) US 16",
        "(0028,0101) US 12",
        "(0028,0102) US 11",
        "(0028,0103) US 0",
    ]
    if pixels:
        lines.append(f"(7fe0,0010) OW ={pixels}")
    return "\n".join(lines) + "\n"


def make_base(path, work, instance=1, private_bytes=0, sequence_items=0, pixel_bytes=512, **kw):
    """Writes one synthetic CT image in explicit VR little endian with dump2dcm."""
    work.mkdir(parents=True, exist_ok=True)
    stem = work / Path(path).name
    blob = stem.with_suffix(".blob")
    pixels = stem.with_suffix(".pix")
    if private_bytes:
        blob.write_bytes(bytes((i * 7 + 3) & 0xFF for i in range(min(private_bytes, 4096))) * (private_bytes // 4096)
                         + bytes(private_bytes % 4096))
    pixels.write_bytes(bytes(pixel_bytes))
    dump = stem.with_suffix(".txt")
    dump.write_text(dump_text(instance, private_bytes, blob, sequence_items, pixels, **kw), encoding="latin-1")
    run("dump2dcm", "-q", dump, path)
    for f in (blob, pixels, dump):
        f.unlink(missing_ok=True)


def convert(src, dst, *options):
    run("dcmconv", "-q", *options, src, dst)


ENCODINGS = [  # (file stem, Specific Character Set, Patient's Name as bytes, Patient ID as bytes)
    ("default_ascii", None, b"Doe^Jane", b"TW-0001"),
    ("undeclared_latin1", None, "Müller^Jürgen".encode("latin-1"), b"TW-0002"),
    ("ir100", "ISO_IR 100", "Buc^Jérôme".encode("latin-1"), "Ü-0003".encode("latin-1")),
    ("ir100_misspelt_space", "ISO IR 100", "Müller^Jürgen".encode("latin-1"), b"TW-0004"),
    ("ir101", "ISO_IR 101", "Dvořák^Antonín".encode("iso8859_2"), b"TW-0005"),
    ("ir126", "ISO_IR 126", "Διονυσιος^Νικος".encode("iso8859_7"), b"TW-0006"),
    ("ir138", "ISO_IR 138", "שרון^דבורה".encode("iso8859_8"), b"TW-0007"),
    ("ir144", "ISO_IR 144", "Иванов^Пётр".encode("iso8859_5"), b"TW-0008"),
    ("ir144_misspelt_dash", "ISO-IR 144", "Иванов^Пётр".encode("iso8859_5"), b"TW-0009"),
    ("ir148", "ISO_IR 148", "Öztürk^Şule".encode("iso8859_9"), b"TW-0010"),
    ("ir166", "ISO_IR 166", "ใจดี^สมชาย".encode("tis_620"), b"TW-0011"),
    ("ir192", "ISO_IR 192", "Wang^XiaoDong=王^小東=".encode(), b"TW-0012"),
    ("ir192_mixed", "ISO_IR 192", "Иванов^Пётр=Müller^Jürgen".encode(), "Ü-0013".encode()),
    ("ir192_misspelt_dash", "ISO-IR 192", "Wang^XiaoDong=王^小東=".encode(), b"TW-0014"),
    ("gb18030", "GB18030", "Wang^XiaoDong=王^小东=".encode("gb18030"), b"TW-0015"),
    ("gbk", "GBK", "Wang^XiaoDong=王^小东=".encode("gbk"), b"TW-0016"),
    # The standard's own examples of ISO 2022: Japanese (IR 87 alone, and IR 13 with IR 87) and Korean.
    ("ir87", "\\ISO 2022 IR 87",
     b"Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B", b"TW-0017"),
    ("ir13_ir87", "ISO 2022 IR 13\\ISO 2022 IR 87",
     b"\xd4\xcf\xc0\xde^\xc0\xdb\xb3=\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J=\x1b$B$d$^$@\x1b(J^\x1b$B$?$m$&\x1b(J",
     b"TW-0018"),
    ("ir13_alone", "ISO 2022 IR 13", b"\xd4\xcf\xc0\xde^\xc0\xdb\xb3", b"TW-0019"),
    ("ir13_alone_escaped", "ISO 2022 IR 13", b"\x1b)I\xd4\xcf\xc0\xde^\xc0\xdb\xb3", b"TW-0020"),
    ("ir149", "\\ISO 2022 IR 149",
     b"Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7=\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf", b"TW-0021"),
    ("ir149_misspelt_underscores", "\\ISO_2022_IR_149",
     b"Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7=", b"TW-0022"),
    ("ir87_ir159", "\\ISO 2022 IR 87\\ISO 2022 IR 159", b"Sugita^Hiroshi=" + "杉田^丂".encode("iso2022_jp_2"),
     b"TW-0023"),
    ("ir100_extension", "ISO 2022 IR 6\\ISO 2022 IR 100", b"\x1b-AM\xfcller^J\xfcrgen", b"TW-0024"),
]


def make_charsets(out, work):
    folder = out / "charset"
    folder.mkdir(parents=True)
    jobs = []
    for i, (stem, charset, name, pid) in enumerate(ENCODINGS):
        base = folder / f"{stem}.dcm"
        make_base(base, work, instance=100 + i)
        args = ["dcmodify", "-q", "-nb"]
        if charset is None:
            args += ["-e", "(0008,0005)"]
        else:
            args += ["-m", f"(0008,0005)={charset}"]
        args += ["-m", b"(0010,0010)=" + name, "-m", b"(0010,0020)=" + pid, base]
        subprocess.run([a if isinstance(a, bytes) else str(a) for a in args], check=True)
        jobs.append((base, folder / f"{stem}_implicit.dcm", "+ti"))
        jobs.append((base, folder / f"{stem}_bigendian.dcm", "+tb"))
        jobs.append((base, folder / f"{stem}_deflated.dcm", "+td"))
    return jobs


def offset_of(path, tag):
    """Byte offset of the data element `tag` (group, element) of a short-form VR (PN, LO, UI): its value's
    offset, as pydicom found it, less the 8 bytes of tag and length (and VR in explicit VR)."""
    import pydicom  # noqa: PLC0415 (only the boundary files need it)

    ds = pydicom.dcmread(str(path), force=True, defer_size=64)
    return ds.get_item(pydicom.tag.Tag(*tag)).value_tell - 8


def make_boundaries(out, work):
    """Files whose head ends exactly on the element boundary before a tag: the tag starts at 4, 8 or 64 KiB."""
    folder = out / "boundary"
    folder.mkdir(parents=True)
    instance = 300
    for tag_name, tag in (("name", (0x0010, 0x0010)), ("id", (0x0010, 0x0020)), ("series", (0x0020, 0x000E))):
        for syntax, option in (("explicit", None), ("implicit", "+ti"), ("bigendian", "+tb")):
            for target in (4096, 8192, 65536):
                instance += 1
                dst = folder / f"{tag_name}_at_{target // 1024}k_{syntax}.dcm"
                probe = work / f"probe_{dst.name}"
                size = 1024
                for _ in range(3):  # the offset moves one for one with the block's size
                    make_base(probe, work, instance=instance, private_bytes=size)
                    if option:
                        convert(probe, dst, option)
                    else:
                        shutil.copyfile(probe, dst)
                    delta = target - offset_of(dst, tag)
                    if delta == 0:
                        break
                    size += delta
                probe.unlink(missing_ok=True)
                if offset_of(dst, tag) != target:
                    raise SystemExit(f"could not place {tag_name} at {target} in {dst}")
    # Files that end there: the last element before Patient ID is the last in the file.
    for syntax in ("explicit", "implicit", "bigendian"):
        src = folder / f"id_at_8k_{syntax}.dcm"
        (folder / f"ends_before_id_{syntax}.dcm").write_bytes(src.read_bytes()[:8192])


def make_private(out, work):
    folder = out / "private"
    folder.mkdir(parents=True)
    jobs = []
    for label, size in (("8k", 8 * 1024), ("20k", 20 * 1024), ("64k", 64 * 1024), ("1m", 1024 * 1024)):
        base = folder / f"block_{label}_explicit.dcm"
        make_base(base, work, instance=400 + len(jobs), private_bytes=size)
        jobs += [(base, folder / f"block_{label}_implicit.dcm", "+ti"),
                 (base, folder / f"block_{label}_bigendian.dcm", "+tb"),
                 (base, folder / f"block_{label}_deflated.dcm", "+td")]
    for label, items in (("small", 3), ("long", 600)):
        base = folder / f"sequence_{label}_explicit.dcm"
        make_base(base, work, instance=450 + items, sequence_items=items)
        jobs += [(base, folder / f"sequence_{label}_implicit.dcm", "+ti"),
                 (base, folder / f"sequence_{label}_undefined_length_explicit.dcm", "-e"),
                 (base, folder / f"sequence_{label}_undefined_length_implicit.dcm", "+ti", "-e")]
    both = folder / "sequence_and_block_explicit.dcm"
    make_base(both, work, instance=470, private_bytes=48 * 1024, sequence_items=200)
    jobs.append((both, folder / "sequence_and_block_implicit.dcm", "+ti"))
    return jobs


SWEEP = [2, 100, 1000, 4000, 4090, 4096, 6000, 8000, 8150, 8180, 8192, 8200, 10000, 12000, 16384, 20000, 32768,
         50000, 65536, 100000, 131072, 200000, 262144, 500000, 524288, 1048576]


def make_sweep(out, work):
    folder = out / "sweep"
    folder.mkdir(parents=True)
    jobs = []
    for i, size in enumerate(SWEEP):
        base = folder / f"block_{size:07d}_explicit.dcm"
        make_base(base, work, instance=500 + i, private_bytes=size)
        jobs.append((base, folder / f"block_{size:07d}_implicit.dcm", "+ti"))
        jobs.append((base, folder / f"block_{size:07d}_deflated.dcm", "+td"))
    # A sequence of undefined length before the patient module instead, its delimiters moving across 4 and 8 KiB.
    for items in (10, 50, 56, 57, 58, 110, 112, 114, 120, 200, 1000):
        base = work / f"sweep_sequence_{items}.dcm"
        make_base(base, work, instance=550 + items, sequence_items=items)
        jobs.append((base, folder / f"sequence_{items:04d}_undefined_length_implicit.dcm", "+ti", "-e"))
        jobs.append((base, folder / f"sequence_{items:04d}_undefined_length_explicit.dcm", "-e"))
    return jobs


def make_structures(out, work):
    """Values pydicom and DCMTK might read apart: VR UN (an anonymiser that lost the dictionary), another
    patient's name and UIDs inside a sequence before the patient module (only the data set's own count),
    padding with spaces and NULs, several values, an ideographic group alone."""
    folder = out / "structure"
    folder.mkdir(parents=True)
    jobs = []
    make_base(folder / "un_patient_module_explicit.dcm", work, instance=800, as_un=("name", "id", "uids"))
    make_base(folder / "un_name_latin1_explicit.dcm", work, instance=801, name="Muller^Jurgen", as_un=("name",))
    subprocess.run(["dcmodify", "-q", "-nb", "-m", "(0008,0005)=ISO_IR 100", str(folder / "un_name_latin1_explicit.dcm")],
                   check=True)
    nested = [
        "(0008,1120) SQ (Sequence with undefined length #=1)",
        "  (fffe,e000) na (Item with undefined length #=4)",
        "    (0010,0010) PN [Other^Person]",
        "    (0010,0020) LO [OTHER-ID]",
        f"    (0020,000d) UI [{ROOT_UID}.8.1]",
        f"    (0020,000e) UI [{ROOT_UID}.8.2]",
        "  (fffe,e00d) na (ItemDelimitationItem)",
        "(fffe,e0dd) na (SequenceDelimitationItem)",
    ]
    base = folder / "nested_other_patient_explicit.dcm"
    make_base(base, work, instance=802, before_patient=nested)
    jobs += [(base, folder / "nested_other_patient_implicit.dcm", "+ti"),
             (base, folder / "nested_other_patient_undefined_length_implicit.dcm", "+ti", "-e")]
    cases = [  # (stem, name, id): values dcmodify writes as they are
        ("leading_spaces", "  Doe^Jane", "  TW-0032"),
        ("inner_spaces", "van der Berg^Anna Maria", "TW 0033"),
        ("multivalued", "Doe^Jane\\Roe^Richard", "TW-0034\\TW-0035"),
        ("ideographic_only", "=山田^太郎", "TW-0036"),
        ("empty_groups", "Yamada^Tarou==やまだ^たろう", "TW-0037"),
        ("empty_name", "", "TW-0038"),
        ("name_only_carets", "Doe^^^^", "TW-0039"),
    ]
    for i, (stem, name, pid) in enumerate(cases):
        base = folder / f"{stem}.dcm"
        make_base(base, work, instance=810 + i)
        subprocess.run(["dcmodify", "-q", "-nb", "-m", "(0008,0005)=ISO_IR 192", "-m", f"(0010,0010)={name}".encode(),
                        "-m", f"(0010,0020)={pid}", str(base)], check=True)
        jobs.append((base, folder / f"{stem}_implicit.dcm", "+ti"))
    # Padding dcmodify would take off: written in place of placeholders of the same length.
    for stem, name, pid, edits in (
            ("trailing_spaces", "Doe^JaneQQQQ", "TW-0031QQQ",
             ((b"Doe^JaneQQQQ", b"Doe^Jane    "), (b"TW-0031QQQ", b"TW-0031   "))),
            ("nul_padded", "Doe^JanQ", "TW-0040Q", ((b"Doe^JanQ", b"Doe^Jan\0"), (b"TW-0040Q", b"TW-0040\0"))),
            ("nul_padded_short", "Doe^Jan", "TW-0042", ((b"Doe^Jan ", b"Doe^Jan\0"), (b"TW-0042 ", b"TW-0042\0"))),
            ("spaces_then_nul", "Doe^JaneQQ", "TW-0041QQQ",
             ((b"Doe^JaneQQ", b"Doe^Jane \0"), (b"TW-0041QQQ", b"TW-0041 \0\0")))):
        base = folder / f"{stem}.dcm"
        make_base(base, work, instance=830 + len(jobs), name=name, pid=pid)
        data = base.read_bytes()
        for before, after in edits:
            assert before in data, (stem, before)
            data = data.replace(before, after)
        base.write_bytes(data)
        jobs.append((base, folder / f"{stem}_implicit.dcm", "+ti"))
    # Odd value lengths, as some writers leave them: the pad byte of the name and of an odd Series Instance UID
    # taken out, with their length fields.
    series = f"{ROOT_UID}.3.11".encode()
    for syntax, option in (("explicit", None), ("implicit", "+ti")):
        base = work / f"odd_{syntax}.dcm"
        make_base(base, work, instance=850, name="Doe^Jan")
        subprocess.run(["dcmodify", "-q", "-nb", "-m", f"(0020,000e)={series.decode()}", str(base)], check=True)
        if option:
            convert(base, base.with_suffix(".tmp"), option)
            base.with_suffix(".tmp").replace(base)
        data = base.read_bytes()
        if syntax == "explicit":
            edits = ((b"PN\x08\x00Doe^Jan ", b"PN\x07\x00Doe^Jan"), (b"UI\x20\x00" + series + b"\0", b"UI\x1f\x00" + series))
        else:
            edits = ((b"\x08\x00\x00\x00Doe^Jan ", b"\x07\x00\x00\x00Doe^Jan"),
                     (b"\x20\x00\x00\x00" + series + b"\0", b"\x1f\x00\x00\x00" + series))
        for before, after in edits:
            assert data.count(before) == 1, (syntax, before)
            data = data.replace(before, after)
        (folder / f"odd_lengths_{syntax}.dcm").write_bytes(data)
    return jobs


def make_syntaxes(out, work):
    folder = out / "syntax"
    folder.mkdir(parents=True)
    base = work / "syntax_base.dcm"
    make_base(base, work, instance=600, private_bytes=12 * 1024, pixel_bytes=4096)
    return [(base, folder / "ge_private_implicit.dcm", "+tg"),
            (base, folder / "undefined_lengths_implicit.dcm", "+ti", "-e"),
            (base, folder / "undefined_lengths_explicit.dcm", "-e"),
            (base, folder / "group_lengths_implicit.dcm", "+ti", "+g"),
            (base, folder / "no_padding_deflated.dcm", "+td", "-p")]


def make_no_preamble(out, work, pydicom_data):
    folder = out / "nopreamble"
    folder.mkdir(parents=True)
    base = work / "nopreamble_base.dcm"
    make_base(base, work, instance=700, private_bytes=16 * 1024)
    jobs = [(base, folder / "dataset_implicit.dcm", "-F", "+ti"),
            (base, folder / "dataset_explicit.dcm", "-F", "+te"),
            (base, folder / "dataset_bigendian.dcm", "-F", "+tb")]
    for name in ("CT_small.dcm", "MR_small.dcm", "rtplan.dcm"):
        src = pydicom_data / "test_files" / name
        stem = Path(name).stem
        jobs += [(src, folder / f"{stem}_implicit.dcm", "-F", "+ti"), (src, folder / f"{stem}_explicit.dcm", "-F", "+te")]
    src = pydicom_data / "charset_files" / "chrH31.dcm"
    jobs.append((src, folder / "chrH31_implicit.dcm", "-F", "+ti"))
    return jobs


def make_ts(out, pydicom_data):
    """Every file of pydicom's data re-encoded; dcmconv refuses compressed pixel data, so those are left out."""
    jobs = []
    for sub in ("test_files", "charset_files"):
        for src in sorted((pydicom_data / sub).rglob("*")):
            if not src.is_file() or src.suffix in (".txt", ".json", ".gz", ".dump") or src.name == "README":
                continue
            rel = src.relative_to(pydicom_data)
            for option, label in (("+ti", "implicit"), ("+tb", "bigendian"), ("+td", "deflated")):
                dst = out / "ts" / rel.parent / f"{rel.name}.{label}"
                jobs.append((src, dst, option, "optional"))
    return jobs


def make_not_dicom(out):
    folder = out / "not_dicom"
    folder.mkdir(parents=True)
    (folder / "report.pdf").write_bytes(
        b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\n"
        b"endobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n")
    if not try_run("convert", "-size", "64x48", "gradient:white-black", folder / "photo.jpg"):
        (folder / "photo.jpg").write_bytes(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
                                           + bytes(600) + b"\xff\xd9")
    with zipfile.ZipFile(folder / "export.zip", "w") as z:
        z.writestr("IMG00001", b"\0" * 128 + b"DICM" + bytes(64))
    (folder / "notes.txt").write_text("Patient: Doe^Jane\nScan on 2026-03-14, CBCT, 0.2 mm voxels.\n" * 40)
    (folder / "AUTORUN.INF").write_text("[autorun]\r\nopen=VIEWER\\viewer.exe\r\nicon=VIEWER\\viewer.ico\r\n")
    (folder / "empty").write_bytes(b"")
    (folder / "tiny").write_bytes(b"\x08\x00")
    triangle = struct.pack("<12fH", 0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0)
    (folder / "scan_binary.stl").write_bytes(b"Intraoral scan, binary STL".ljust(80, b"\0") + struct.pack("<I", 200)
                                             + triangle * 200)
    (folder / "scan_binary_blank_header.stl").write_bytes(bytes(80) + struct.pack("<I", 300) + triangle * 300)
    (folder / "scan_ascii.stl").write_text(
        "solid scan\n" + "facet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 10 0 0\n  vertex 0 10 0\n"
        " endloop\nendfacet\n" * 50 + "endsolid scan\n")
    (folder / "scan.ply").write_bytes(b"ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
                                      b"property float y\nproperty float z\nend_header\n" + struct.pack("<9f", *range(9)))
    (folder / "viewer.exe").write_bytes(b"MZ\x90\x00" + bytes(60) + b"PE\0\0" + bytes(4096))
    (folder / "volume.gz").write_bytes(zlib.compress(bytes(4096)))
    return 11


def make_series(out, count, slice_bytes, private_bytes):
    """`count` slices of one series, each `slice_bytes` long with a private block of `private_bytes` before the
    patient module: the first made with dump2dcm, the others copies of it with their own SOP Instance UID (of
    the same length, so every element keeps its length)."""
    out.mkdir(parents=True, exist_ok=True)
    work = out / ".work"
    first = out / "IMG00001"
    make_base(first, work, instance="00001", private_bytes=private_bytes, pixel_bytes=2)
    header = first.stat().st_size - 2
    make_base(first, work, instance="00001", private_bytes=private_bytes, pixel_bytes=slice_bytes - header)
    data = first.read_bytes()
    assert len(data) == slice_bytes, len(data)
    uid = f"{ROOT_UID}.1.00001".encode()
    for i in range(2, count + 1):
        (out / f"IMG{i:05d}").write_bytes(data.replace(uid, f"{ROOT_UID}.1.{i:05d}".encode()))
    shutil.rmtree(work, ignore_errors=True)


def main():
    if sys.argv[1:2] == ["--series"]:
        make_series(Path(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        return
    out = Path(sys.argv[1])
    if len(sys.argv) > 2:
        pydicom_data = Path(sys.argv[2])
    else:
        import pydicom.data  # noqa: PLC0415 (only this mode needs pydicom)
        pydicom_data = Path(pydicom.data.__file__).parent
    work = out / ".work"
    work.mkdir(parents=True, exist_ok=True)
    jobs = make_charsets(out, work) + make_private(out, work) + make_sweep(out, work) + make_syntaxes(out, work)
    jobs += make_structures(out, work)
    jobs += make_no_preamble(out, work, pydicom_data) + make_ts(out, pydicom_data)
    make_boundaries(out, work)
    make_not_dicom(out)

    def conv(job):
        src, dst, *options = job
        optional = "optional" in options
        options = [o for o in options if o != "optional"]
        dst.parent.mkdir(parents=True, exist_ok=True)
        if optional:
            if not try_run("dcmconv", "-q", *options, src, dst):
                dst.unlink(missing_ok=True)
        else:
            convert(src, dst, *options)

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        list(pool.map(conv, jobs))
    shutil.rmtree(work)
    written = sum(1 for f in out.rglob("*") if f.is_file())
    print(f"make_variants: {written} files in {out}")


if __name__ == "__main__":
    main()
