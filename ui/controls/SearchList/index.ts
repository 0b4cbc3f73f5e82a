export {
  SearchList,
  SearchListInput,
  SearchListItems,
  SearchListEmpty,
  SearchListGroup,
  SearchListItem,
} from "./SearchList";
