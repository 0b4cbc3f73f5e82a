import type { Patient } from "../service/types";

/** A file row knows only "first last"; the first blank is taken as the boundary, the rest stays as it is. */
export function splitName(name: string): { firstName: string; lastName: string } {
  const blank = name.indexOf(" ");
  return blank < 0
    ? { firstName: name, lastName: "" }
    : { firstName: name.slice(0, blank), lastName: name.slice(blank + 1) };
}

/** The patient a file row's link stands for, filled in as far as the row allows. */
export function placeholderPatient(id: string, name: string): Patient {
  return {
    id,
    ...splitName(name),
    fullName: name,
    dateOfBirth: null,
    phone: null,
    email: null,
    externalId: null,
    clinicId: "",
    clinicName: "",
    orderCount: 0,
    createdAt: "",
  };
}
