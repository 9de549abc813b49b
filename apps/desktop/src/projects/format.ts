/** A creation time in Unix seconds as the user's locale writes a date, in local time. */
export function createdDate(seconds: number): string {
  return new Date(seconds * 1000).toLocaleDateString();
}
