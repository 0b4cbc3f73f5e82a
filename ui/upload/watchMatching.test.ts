import type { Patient } from "../service/types";
import { dicomFacts } from "../test/dicomFacts";
import {
  everyPage,
  matchWatchedFile,
  type PatientPage,
  type PatientSearch,
  type WatchedFileFacts,
} from "./watchMatching";

const patient = (id: string, firstName: string, lastName: string, externalId?: string | null): Patient => ({
  id,
  firstName,
  lastName,
  externalId,
  orderCount: 0,
});

const anna = patient("p1", "Anna Maria", "Smith", "TW-10148");
const annaTwin = patient("p2", "Anna Maria", "Smith", "TW-20001");
const olivia = patient("p3", "Olivia", "Smith", " tw-10370 ");
const bob = patient("p4", "Bob", "Stone", null);
const zoe = patient("p5", "Zoë", "O'Neill", "TW-55555");
const john = patient("p6", "John", "Smith", "TW-30003");
// Patients of the same family name as the ones sought, filling the first pages of a long listing.
const otherSmiths = Array.from({ length: 7 }, (_, i) => patient(`s${i}`, `Other${i}`, "Smith", `TW-9${i}`));

const contains = (value: string, term: string) => value.toLowerCase().includes(term.toLowerCase());
const byName = (p: Patient, term: string) =>
  [p.firstName, p.lastName, `${p.firstName} ${p.lastName}`].some((v) => contains(v, term));

type Fake = PatientSearch & { terms: string[] };
function recording(search: PatientSearch): Fake {
  const terms: string[] = [];
  return Object.assign(
    async (term: string) => {
      terms.push(term);
      return search(term);
    },
    { terms },
  );
}

// The three kinds of service the contract allows: one whose search matches names only, one matching names
// and IDs, and one matching names and IDs that answers in pages of two (read through every page).
const services: Array<[string, (patients: Patient[]) => Fake]> = [
  ["a search of names only", (patients) => recording(async (term) => patients.filter((p) => byName(p, term)))],
  [
    "a search of names and IDs",
    (patients) =>
      recording(async (term) => patients.filter((p) => byName(p, term) || contains(p.externalId ?? "", term))),
  ],
  [
    "a search answering in pages of two",
    (patients) => {
      const listPage: PatientPage = async (page, term) => {
        const all = patients.filter((p) => byName(p, term) || contains(p.externalId ?? "", term));
        return { data: all.slice((page - 1) * 2, page * 2), pagination: { totalPages: Math.ceil(all.length / 2) } };
      };
      return recording(everyPage(listPage));
    },
  ],
];

const dicom = (name: string, id = "", folders: string[] = []): WatchedFileFacts => ({
  dicom: dicomFacts(name, id),
  folders,
});

describe.each(services)("matching a watched file to a patient, against %s", (_, service) => {
  it.each<[string, WatchedFileFacts, Patient[], string | null]>([
    ["ID and name agree", dicom("SMITH^ANNA MARIA", "TW-10148"), [anna, annaTwin, olivia], "p1"],
    [
      "ID agrees, behind other patients of the family name",
      dicom("SMITH^ANNA MARIA", "TW-10148"),
      [...otherSmiths, annaTwin, anna],
      "p1",
    ],
    ["ID in other case and padded, name in another order", dicom("Anna Maria^Smith", "  tw-10370"), [olivia], null],
    ["ID padded on the patient's side, any case", dicom("SMITH^OLIVIA", "TW-10370"), [olivia, anna], "p3"],
    ["ID of a patient with another name", dicom("STONE^BOB", "TW-10148"), [anna, bob], null],
    ["ID that no patient has", dicom("SMITH^ANNA MARIA", "TW-99999"), [anna], null],
    ["name agrees, but the patient has no ID and the file has one", dicom("STONE^BOB", "TW-404"), [bob], null],
    ["a family name shared, the given name telling them apart", dicom("SMITH^JOHN"), [anna, john, olivia], "p6"],
    ["a family name shared, the ID telling them apart", dicom("SMITH^ANNA MARIA", "tw-20001"), [anna, annaTwin], "p2"],
    ["a family name shared, the name only in part", dicom("SMITH^ANNA"), [anna, john], null],
    ["name only, one such patient", dicom("O'NEILL^ZOE"), [zoe, anna], "p5"],
    ["name only, several such patients", dicom("SMITH^ANNA MARIA"), [anna, annaTwin], null],
    ["name only, nobody by that name", dicom("DOE^JANE"), [anna], null],
    ["neither name nor ID", dicom(""), [anna], null],
    ["not DICOM, in a folder named after a full name", { folders: ["Bob Stone", "visit 1"] }, [anna, bob], "p4"],
    ["not DICOM, in a folder naming two patients", { folders: ["Anna Maria Smith"] }, [anna, annaTwin], null],
    ["not DICOM, a folder named after part of a name", { folders: ["Smith"] }, [olivia], null],
    ["not DICOM, at the top of the watched folder", { folders: [] }, [anna], null],
  ])("%s", async (_, facts, patients, expected) => {
    const match = await matchWatchedFile(facts, service(patients));
    expect(match.kind === "patient" ? match.patient.id : null).toBe(expected);
    if (match.kind === "unmatched" && facts.dicom) expect(match.found).toEqual(facts.dicom);
  });

  it("searches by the family name and by the ID, each once", async () => {
    const withId = service([anna]);
    await matchWatchedFile(dicom("SMITH^ANNA MARIA", " TW-10148 "), withId);
    expect(withId.terms).toEqual(["SMITH", "TW-10148"]);
    const nameOnly = service([anna]);
    await matchWatchedFile(dicom("SMITH^ANNA MARIA^^DR"), nameOnly);
    expect(nameOnly.terms).toEqual(["SMITH"]);
    const ideographic = service([anna]);
    await matchWatchedFile(dicom("=山田^太郎=やまだ^たろう", "TW-1"), ideographic);
    expect(ideographic.terms).toEqual(["山田", "TW-1"]);
  });
});

describe("a match by ID alone", () => {
  it("is found by a search that knows IDs, and the nameless file matches", async () => {
    const [, ids] = services[1];
    const match = await matchWatchedFile(dicom("", "TW-10148"), ids([anna, annaTwin]));
    expect(match.kind === "patient" && match.patient.id).toBe("p1");
  });

  it("waits with a search of names only, which cannot find it", async () => {
    const [, namesOnly] = services[0];
    expect((await matchWatchedFile(dicom("", "TW-10148"), namesOnly([anna]))).kind).toBe("unmatched");
  });

  it("of a folder named after an ID, as a search of names and IDs finds it", async () => {
    const [, ids] = services[1];
    const match = await matchWatchedFile({ folders: ["2025-03", "TW-10148"] }, ids([anna, annaTwin]));
    expect(match.kind === "patient" && match.patient.id).toBe("p1");
  });
});

describe("reading every page of a search", () => {
  it("reads until the last page, and stops at an empty one", async () => {
    const pages: number[] = [];
    const search = everyPage(async (page) => {
      pages.push(page);
      return { data: page <= 3 ? [patient(`x${page}`, "A", "Smith")] : [], pagination: { totalPages: 9 } };
    });
    expect((await search("Smith")).map((p) => p.id)).toEqual(["x1", "x2", "x3"]);
    expect(pages).toEqual([1, 2, 3, 4]);
  });
});
