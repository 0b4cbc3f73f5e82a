// The service's records, declared with the fields the UI reads. Responses may carry more fields; records are
// kept as received (cached pages store them whole).

export interface User {
  id: string;
  name: string;
  email: string;
  image: string | null;
}

export interface Organization {
  name: string;
}

export interface Patient {
  id: string;
  firstName: string;
  lastName: string;
  externalId?: string | null;
  orderCount: number;
  fullName?: string;
  dateOfBirth?: string | null;
  phone?: string | null;
  email?: string | null;
  clinicId?: string;
  clinicName?: string;
  createdAt?: string;
}

export interface FileRecord {
  id: string;
  name: string;
  size: number;
  mimeType: string;
  type: string;
  createdAt: string;
  patientId?: string;
  patientName?: string;
  thumbnailUrl?: string | null;
}

export interface Pagination {
  totalPages: number;
  [member: string]: unknown;
}

/** One page of a listing endpoint. */
export interface Listing<T> {
  data: T[];
  pagination: Pagination;
}

/** The answer of the session endpoint; `user` may be missing, which leaves the signed-in user empty. */
export interface SessionAnswer {
  user?: User | null;
}
