/** One entry of the contact list, as the home screen publishes it. */
export interface Contact {
  userID: string;
  username: string;
  isOnline: boolean;
}
