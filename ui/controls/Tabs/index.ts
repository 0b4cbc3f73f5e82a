export { Tabs, TabList, TabButton, TabPanel, type TabListVariant } from "./Tabs";
